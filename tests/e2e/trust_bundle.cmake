# The trusted roots of the end-to-end test build of the agent: the public bundle plus the test CA,
# in the same generated form as the agent's own (apps/agent/infrastructure/CMakeLists.txt).
#   cmake -DBUNDLE=<public roots> -DEXTRA=<ca.pem> -DOUT=<file.cpp> -P trust_bundle.cmake
file(READ "${BUNDLE}" pem)
file(READ "${EXTRA}" extra)
string(APPEND pem "\n${extra}")
string(FIND "${pem}" ")ovra_pem\"" delimiter_at)
if(NOT delimiter_at EQUAL -1)
  message(FATAL_ERROR "the trusted roots hold the text that ends their literal")
endif()
file(WRITE "${OUT}"
  "// Generated from ${BUNDLE} and ${EXTRA}: the end-to-end test build only.\n"
  "#include \"ovra/infrastructure/net/trust.hpp\"\n\n"
  "namespace ovra::infrastructure {\n\n"
  "std::string_view compiled_trust_pem() {\n"
  "  static constexpr std::string_view kPem = R\"ovra_pem(${pem})ovra_pem\";\n"
  "  return kPem;\n"
  "}\n\n"
  "}  // namespace ovra::infrastructure\n")
