#pragma once

#include "ovra/infrastructure/platform/unique_fd.hpp"
