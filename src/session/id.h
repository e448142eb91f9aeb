// Computer IDs: nine ASCII digits, the first not "0", carried as text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tazu::session {

inline constexpr std::string_view kBadID = "An ID is 9 digits";

// Reads an ID that a user typed or a peer sent: spaces, hyphens and no-break
// spaces anywhere are removed; what is left must be nine digits, the first
// not "0". Fails with "An ID is 9 digits".
Result<std::string> ParseID(std::string_view text);
// Both are valid IDs and equal after ParseID.
bool sameID(std::string_view a, std::string_view b);
// The ID saved in "id.txt" of `dir`, or empty when there is none or it is not valid.
std::string LoadID(const std::filesystem::path& dir);
// Saves `id` (as given) plus a line feed to "id.txt", 0600, unless it is saved already.
Status SaveID(const std::filesystem::path& dir, std::string_view id);

}  // namespace tazu::session
