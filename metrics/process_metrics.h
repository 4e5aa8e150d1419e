// The process's own metrics, read from /proc at each scrape under the names every Prometheus
// client uses: process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_start_time_seconds.
#pragma once

#include "metrics/exposition.h"

namespace metrics {

// Writes those families that could be read; one that could not is left out.
void writeProcessMetrics(TextWriter& out);

}  // namespace metrics
