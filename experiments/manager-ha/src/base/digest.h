// The store's one hash: SHA-256 as 64 lowercase hexadecimal characters, and
// the domain-tagged form every stored and compared digest of a structure
// takes.
//
// Every digest stored or compared by the store and the audit code is made
// here. Stateless; safe from any thread.
#ifndef CORVANE_BASE_DIGEST_H
#define CORVANE_BASE_DIGEST_H

#include <string>
#include <string_view>

#include "json_record.h"

namespace corvane_manager_ha_lab::durable {

// The SHA-256 of `bytes` (a text's UTF-8 bytes) in lowercase hexadecimal.
std::string digest(std::string_view bytes);

// The digest of the canonical JSON array [domain, parts...]. The domain tag
// names what is hashed and its version, so equal parts hashed for two
// purposes never give the same digest. Each part is written as its JSON
// value: a text as a string (a JSON text too, embedded escaped rather than
// as its object), a record as its object, a list as an array.
template <class... Parts>
std::string domain_digest(std::string_view domain, const Parts&... parts) {
  json::Writer w;
  w.begin_array();
  w.string(domain);
  (json::write(w, parts), ...);
  w.end_array();
  return digest(w.text());
}

// `bytes` written as two lowercase hexadecimal digits each, high nibble first.
std::string lower_hex(std::string_view bytes);

}  // namespace corvane_manager_ha_lab::durable

#endif
