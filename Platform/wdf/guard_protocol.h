// Lines that a driver host writes to its guard process (one per line, names without spaces):
//   "S <width> <height> <mmWidth> <mmHeight>"  the screen size to return to once our monitors are gone
//   "M+ <name>" / "M- <name>"                  a RandR monitor added / deleted by the host
//   "O+ <name>" / "O- <name>"                  a shared-memory object created / removed by the host
// At end of file the guard deletes what is still listed and exits.
#pragma once
