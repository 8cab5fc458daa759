#pragma once

#include <prometheus/metric_family.h>

#include <vector>

// The standard process series of Prometheus clients, read at each scrape: CPU seconds, resident
// and virtual memory, open and allowed file descriptors, start time. Linux reads /proc/self;
// elsewhere the list is empty. Any thread.
namespace processmetrics {

std::vector<prometheus::MetricFamily> Collect();

}  // namespace processmetrics
