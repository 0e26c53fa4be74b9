// What the Plugged service's builds share beside the generated code.
#pragma once

struct soap;

// Appends the logging plugin's counts of one exchange to $PLUGGED_STATS and resets them.
void plugged_note_exchange(struct soap* soap);
