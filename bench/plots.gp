# The plots of scripts/bench, from the data files it writes under `data`
# into PNGs under `out`:
#   gnuplot -e "data='DIR'; out='DIR'" bench/plots.gp
# Store size 0 is drawn at 100 on the logarithmic axes.

set terminal pngcairo size 1500,560 font ",10"
set logscale xy
set grid
set key top left
set ylabel "milliseconds"
set xtics ("0" 100, "1k" 1000, "10k" 10000, "100k" 100000, "1M" 1000000)
set xrange [50:*]

file(axis, series) = sprintf("%s/%s-%s.dat", data, axis, series)

# One panel per operation: the store transaction, the same after an outside
# change, the insert floor of its rows, the read-and-hash floor and the
# store's whole-store verification.
panel(axis, op) = sprintf("plot '%s' u 1:2 w lp lw 2 pt 7 t 'transaction', " . \
    "'%s' u 1:2 w lp lw 2 pt 5 t 'after an outside change', " . \
    "'%s' u 1:2 w lp dt 2 pt 4 t 'insert floor', " . \
    "'%s' u 1:2 w lp dt 3 pt 6 t 'read-and-hash floor', " . \
    "'%s' u 1:2 w lp dt 4 pt 8 t 'full verification alone'", \
    file(axis, "StoreTransaction-" . op), \
    file(axis, "StoreTransaction-" . op . "_after_outside_change"), \
    file(axis, "InsertFloor-" . op), file(axis, "ReadAndHashFloor"), \
    file(axis, "FullVerification"))

do for [axis in "audit facts"] {
  set output sprintf("%s/store_transactions_%s.png", out, axis)
  set xlabel (axis eq "audit" ? "exchange audit rows (no facts)" : "facts (no audit rows)")
  set multiplot layout 1,3 title sprintf("Store transaction time against store size (%s)", axis)
  do for [op in "append audit import"] {
    set title op
    eval panel(axis, op)
  }
  unset multiplot
}

# Appends through the control socket.
set output sprintf("%s/append_latency.png", out)
set multiplot layout 1,2 title "Append through the control socket (time until the store's answer, retries included)"
set title "against audit trail size"
set yrange [1:*]
set xlabel "exchange audit rows"
plot sprintf("%s/latency-sizes.dat", data) u 1:2 w lp lw 2 pt 7 t "p50", \
     "" u 1:3 w lp lw 2 pt 5 t "p99", \
     "" u 1:4 w lp pt 4 t "max", \
     "" u 1:6 w lp dt 3 pt 6 t "status round trip p50", \
     225 w l lw 2 lc rgb "red" dt 2 t "225 ms budget"
set title "a new store growing one append at a time"
set xlabel "facts"
unset logscale x
set xtics autofreq
set xrange [0:*]
plot sprintf("%s/latency-growth.dat", data) u 1:2 w p pt 7 ps 0.3 lc rgb "gray" t "each append", \
     sprintf("%s/latency-windows.dat", data) u 1:2 w lp lw 2 pt 7 t "p50 per tenth", \
     "" u 1:3 w lp lw 2 pt 5 t "p99 per tenth", \
     225 w l lw 2 lc rgb "red" dt 2 t "225 ms budget"
unset multiplot
