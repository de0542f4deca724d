#pragma once

#include <string_view>

namespace ovra::e2e {

// The end-to-end test CA's certificate (PEM), compiled in from the build folder.
std::string_view test_ca_pem();

}  // namespace ovra::e2e
