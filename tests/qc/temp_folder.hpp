#pragma once
// TempFolder now lives with the other file helpers; this name stays for the suites that include it.

#include "support/files.hpp"
