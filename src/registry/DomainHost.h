#pragma once
// The core's hand-over of a domain resolver's new address to the port mapper that names
// it and to the domain grid.
//
// Threads: main thread only (it stops and starts a mapper and writes the grid).

#include <string>

// Gives the first enabled port mapper (in list order) whose Domain is name the address
// host: stops it, sets MapHost and starts it again, unless first (the resolver had no
// address before), which only sets MapHost. Then writes host into the domain grid's host
// cell of the row named name. Writes no log line of its own. TDomainResolver::OnNewHost
// is to be set to this at start-up.
void NewDomainHost(const std::string& name, const std::string& host, bool first);
