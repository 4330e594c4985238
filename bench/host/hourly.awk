# Hourly ISO date-times from 2000-01-01 in three columns (pressure,
# temperature, wind), one wind cell in fifty empty: the input of the perf
# scripts.
#
#   awk -v lines=N -f hourly.awk
BEGIN {
  srand(42)
  print "time,pressure,temperature,wind"
  days = 10957  # 2000-01-01
  for (i = 0; i < lines; i++) {
    hour = i % 24
    if (hour == 0 && i > 0) days++
    z = days + 719468
    era = int(z / 146097)
    doe = z - era * 146097
    yoe = int((doe - int(doe / 1460) + int(doe / 36524) - int(doe / 146096)) / 365)
    doy = doe - (365 * yoe + int(yoe / 4) - int(yoe / 100))
    mp = int((5 * doy + 2) / 153)
    d = doy - int((153 * mp + 2) / 5) + 1
    m = mp < 10 ? mp + 3 : mp - 9
    y = yoe + era * 400 + (m <= 2)
    p = sprintf("%.1f", 1000 + 30 * rand())
    t = sprintf("%.1f", -10 + 40 * rand())
    w = rand() < 0.02 ? "" : sprintf("%.1f", 10 * rand())
    printf "%04d-%02d-%02dT%02d:00:00,%s,%s,%s\n", y, m, d, hour, p, t, w
  }
}
