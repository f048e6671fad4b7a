// The host logger: the library's own log records go to standard error,
// but only the telemetry pipeline's ("velkor::telemetry::pipe..."), at
// info and above, and at debug while the debug switch is on. Installed
// once per process, and only where no sink is installed yet. Thread-safe.
#pragma once

#include <memory>

#include "platform/log/log.h"

namespace velkor::ffi {

// Whether the host logger writes this record.
bool host_logger_passes(const platform::log::Record& record);

// A new host logger: the filter around the standard-error sink.
std::shared_ptr<platform::log::Sink> make_host_logger();

// Installs the host logger unless an earlier call did, or another sink
// is already installed.
void install_host_logger_once();

// The debug switch (false at load), set by enabling and cleared by
// disabling telemetry.
void set_host_logger_debug(bool on);

}  // namespace velkor::ffi
