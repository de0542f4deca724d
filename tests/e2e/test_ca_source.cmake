# The end-to-end test CA as a compiled-in text, for the TLS test build of the agent.
#   cmake -DEXTRA=<ca.pem> -DOUT=<file.cpp> -P trust_bundle.cmake
file(READ "${EXTRA}" pem)
string(FIND "${pem}" ")ovra_pem\"" delimiter_at)
if(NOT delimiter_at EQUAL -1)
  message(FATAL_ERROR "the test CA holds the text that ends its literal")
endif()
file(WRITE "${OUT}"
  "// Generated from ${EXTRA}: the end-to-end test build only.\n"
  "#include \"e2e_test_ca.hpp\"\n\n"
  "namespace ovra::e2e {\n\n"
  "std::string_view test_ca_pem() {\n"
  "  static constexpr std::string_view kPem = R\"ovra_pem(${pem})ovra_pem\";\n"
  "  return kPem;\n"
  "}\n\n"
  "}  // namespace ovra::e2e\n")
