/*
 * Builds the snippet endpoint's answer: the absolute path of varnel-mcp beside this executable,
 * plus an indented mcpServers configuration that starts it under the name "varnel", with --url
 * only for a non-default address.
 */
#include "mcp/client_config.h"

#include <string>
#include <utility>

#include "mcp/app_client.h"
#include "platform/files.h"

namespace varnel::tool_server {

std::filesystem::path command() { return executable_folder() / "varnel-mcp"; }

Json client_config(std::string_view app_address) {
    const std::string program = command().string();
    Json args = Json::array();
    if (app_address != DEFAULT_URL) args = Json::array({"--url", std::string(app_address)});
    Json server = Json::object();
    server["command"] = program;
    server["args"] = std::move(args);
    Json servers = Json::object();
    servers["varnel"] = std::move(server);
    Json config = Json::object();
    config["mcpServers"] = std::move(servers);
    Json answer = Json::object();
    answer["command"] = program;
    answer["snippet"] = dump_indented(config);
    return answer;
}

}  // namespace varnel::tool_server
