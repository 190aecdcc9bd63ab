#include "lib/peer_status.h"

namespace corvane_manager_resident_lab {

// Maps the source that decided an exchange's failure to the PeerOutcome reported for it. A source
// value outside the three listed cases falls through the switch to LocalExchangeFailure.
PeerOutcome failure_outcome(corvane_manager_network_lab::ErrorSource source) {
  using corvane_manager_network_lab::ErrorSource;
  switch (source) {
    case ErrorSource::Local: return PeerOutcome::LocalExchangeFailure;
    case ErrorSource::UnauthenticatedRemoteDiagnostic:
      return PeerOutcome::UnauthenticatedRemoteDiagnostic;
    case ErrorSource::AuthenticatedRemoteRefusal: return PeerOutcome::AuthenticatedRemoteRefusal;
  }
  return PeerOutcome::LocalExchangeFailure;
}

}  // namespace corvane_manager_resident_lab
