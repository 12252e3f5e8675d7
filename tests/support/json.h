// Small RAII helpers over json-c, for tests.
#pragma once
#include "codec/glitch/json.h"
