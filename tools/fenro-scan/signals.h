// Ctrl-C and SIGTERM: the first asks for a clean stop, a second one ends the process at once,
// and so does a scanner that has not let the stop through within the grace time.
#pragma once

namespace fenro_scan {

// Installs the handlers (and ignores SIGXFSZ, so that a file-size limit fails the write).
void InstallSignalHandlers();

// Whether a stop was asked for.
bool Interrupted();

// The exit status of a run that ended on a signal.
int SignalStatus();

}  // namespace fenro_scan
