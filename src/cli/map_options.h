// The options of --map, read strictly: a value that is not exactly what
// the option takes is refused with a line that says what it takes. Each
// also asks for the map, as --map does.
#pragma once

#include "map/map_settings.h"

// The defaults: holding registers, addresses 0 to 65535, no map.
void default_map_settings(map_settings& settings);

// --map-tables=LIST: "holding,coils", each entry one of holding, input,
// coils and discrete; a table given again adds nothing, in the order of
// its first entry. An unknown or empty entry is refused: false, said.
bool read_map_tables(const char* text, map_settings& settings);

// --map-range=FROM-TO[,FROM-TO...]: spans of two whole decimal numbers from
// 0 to 65535, FROM no more than TO, put in order and joined where they
// overlap or touch. Anything else, or more spans than fit once joined, is
// refused: false, said (the entry at fault quoted).
bool read_map_range(const char* text, map_settings& settings);
