// EnsureStandardDescriptors: gives each closed descriptor 0, 1 and 2 /dev/null, first thing in
// main. A launcher may start the engine with stdout closed; the first file the engine opened would
// then become descriptor 1 and receive the console lines (and a recording's bytes could receive
// them). Entry thread only, before any other descriptor is opened.
#pragma once

namespace brenic::engine::host {

// False when /dev/null could not be opened for a closed descriptor.
bool EnsureStandardDescriptors();

}  // namespace brenic::engine::host
