#pragma once
// The core's state, start-up and shut-down. Main thread only: the state is written by
// InitQuor before any other thread exists (FTimer and FUpdate are main-thread values
// throughout).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/RegEx.h"

// "Quorvane <version> x64" on the About tab; the update check compares against it.
inline constexpr const char* kVersion = "0.0.5.1";

// The working folder with a trailing "/": every file of the program lives there.
extern std::string FAppPath;
// The origin of the running time; zero while the service is stopped.
extern TDateTime FTimer;
// The time of the last update check; zero until the first.
extern TDateTime FUpdate;
// The version pattern, with the groups VerA to VerD (1 to 4).
extern std::unique_ptr<TRegEx> FVerRex;
// The built-in public DNS servers used when the DNS setting is "0.0.0.0" or "::".
extern std::vector<std::string> FDNSv4;
extern std::vector<std::string> FDNSv6;

bool InitQuor();

// A pseudo-random whole number from 0 to range - 1, from the generator InitQuor seeds.
int32_t Random(int32_t range);

// Writes the settings file; the settings layer plugs it in. Without it there is nothing
// to write.
extern std::function<void()> SaveSettings;

// Takes the system down: stops the service, writes the settings (when save), closes the
// log, destroys every item list by list, releases the DNS lists. Errors go to the caller;
// the later steps are then not done.
void SaveAndClose(bool save);
