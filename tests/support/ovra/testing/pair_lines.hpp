#pragma once

// What `ovra-agent pair` prints when the test cloud hands out the code of `script`, in text mode
// and as the `--json` event line.

#include <string>

#include "ovra/testing/test_cloud.hpp"

namespace ovra::testing {

inline std::string pair_code_text(const PairingScript& script = {}) {
  return "\n  Código de pareamento:  " + script.code + "\n\n  Abra " + script.verify_url +
         " e confirme o código.\n  Ele vale até " + script.expires_at +
         ". Aguardando aprovação (Ctrl+C cancela)...\n";
}

inline std::string pair_code_json(const PairingScript& script = {}) {
  return R"({"code":")" + script.code + R"(","event":"code","expires_at":")" + script.expires_at +
         R"(","verify_url":")" + script.verify_url + "\"}\n";
}

}  // namespace ovra::testing
