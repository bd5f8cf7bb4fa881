// The limits every floor sizes its fixed storage by. Written once: a table
// sized by one limit and filled by another would take fewer ports than the
// command line accepts, or leave some unwoken.
#pragma once

// The ports one run takes: named on the command line, swept at once with
// --parallel, looked up, listened to, restored on a quick exit.
constexpr int max_ports = 32;
