#pragma once
// Records of the telemetry model. The client description is a session setting
// and is declared beside the telemetry settings.
#include "config/telemetry_config.hpp"
