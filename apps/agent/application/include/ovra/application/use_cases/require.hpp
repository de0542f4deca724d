#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace ovra::application {

// A constructor's shared dependency, checked: the agent is never wired with a missing part.
template <typename T>
std::shared_ptr<T> require(std::shared_ptr<T> part, const char* what) {
  if (!part) throw std::invalid_argument(std::string(what) + " is missing");
  return part;
}

}  // namespace ovra::application
