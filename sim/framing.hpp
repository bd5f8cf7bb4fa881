// The two ways a serial line frames Modbus: RTU (binary, a CRC, frames
// ended by silence) and ASCII (':', hex digits, an LRC, CR LF).
#pragma once

namespace sim {

enum class Framing { rtu, ascii };

} // namespace sim
