#pragma once
// Whether Windows told any step of the run that a restart is needed to finish it (a device that
// stays until then, a package still in use), and the run's closing line that says so.

void NoteRestartNeeded();
bool RestartNeeded();
void ResetRestartNeeded();
// One red line on both channels, when a step said so; nothing otherwise.
void ReportRestartNeeded();
