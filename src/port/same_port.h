// Whether two port paths name one port: a serial device reached through
// two paths (a link of /dev/serial/by-id and the device node itself), or a
// network port written alike. Asks the file system only; opens nothing.
#pragma once

bool same_port(const char* a, const char* b);
