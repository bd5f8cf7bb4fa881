// The text of kortel-sim --help: every option, the slave options and what
// a pseudo-terminal can and cannot show.
#pragma once

namespace sim {

const char* help_text();

} // namespace sim
