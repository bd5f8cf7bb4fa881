// Time on a serial line, as Modbus RTU counts it. Pure.
#pragma once

#include <cstdint>

// `characters` on the wire at `baud`, at 11 bits a character (start, 8
// data, parity or a second stop bit, stop), in microseconds.
constexpr std::int64_t characters_us(int baud, int characters)
{
    return baud > 0 ? static_cast<std::int64_t>(characters) * 11 * 1000000 / baud : 0;
}

// The silence of 3.5 characters that ends a frame and must pass before the
// next request, in microseconds. Above 19200 baud Modbus prescribes a fixed
// 1.75 ms, rounded up here to 2 ms; a baud of 0 or less (an unsupported
// value from the command line, the line then running at 115200) takes the
// fast line's silence too.
constexpr unsigned silence_us(int baud)
{
    if (baud > 19200 || baud <= 0)
        return 2000;
    return static_cast<unsigned>(38500000 / baud);
}
