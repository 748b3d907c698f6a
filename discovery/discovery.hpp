#pragma once
// Local agent discovery and launch: the whole public surface.
#include "discovery/context.hpp"
#include "discovery/detect.hpp"
#include "discovery/launch.hpp"
#include "discovery/records.hpp"
#include "discovery/search.hpp"
#include "discovery/sessions.hpp"
