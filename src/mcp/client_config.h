#pragma once
// What a desktop model client needs to start the tool server: its command,
// and the configuration text to paste, naming the app's address.
#include <filesystem>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::tool_server {

// The tool server's program: varnel-mcp beside the running executable.
[[nodiscard]] std::filesystem::path command();

// For GET /api/mcp-snippet: {"command": the absolute command, "snippet": the
// JSON text a desktop model client pastes into its configuration, indented}.
// The snippet names the app's address with --url only when it is not
// DEFAULT_URL (app_client.h). Throws when the executable's folder cannot be
// found.
[[nodiscard]] Json client_config(std::string_view app_address);

}  // namespace varnel::tool_server
