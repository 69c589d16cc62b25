#pragma once
// Reading the remote services' JSON answers as their peers decode them: a
// member found by its exact name, else by the name in another case.

#include <string>

#include <nlohmann/json.hpp>

namespace trel {

// The member of `object` (an object) named `name`, or nullptr.
const nlohmann::json* JsonMember(const nlohmann::json& object, const std::string& name);

}  // namespace trel
