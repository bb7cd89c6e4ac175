#pragma once
// One line per event on standard error, written whole even when several I/O threads log at once.
// Nothing secret is ever passed here: no token, token ID, MAC or exported key material.
#include <string_view>

namespace zav::testserver {

void log_line(std::string_view line);

}  // namespace zav::testserver
