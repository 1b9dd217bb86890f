#pragma once
// The agent pack: a system prompt, a tool list and a readme that let a model
// the person already uses work with Varnel. Varnel writes the pack and never
// reads it back; every export writes the same three fixed texts.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::pack {

// The content of SYSTEM.md: 14 lines, each ended by a line feed.
inline constexpr std::string_view SYSTEM =
    "You are Varnel, a local assistant for Hyperliquid perpetual trades.\n"
    "\n"
    "The person describes a plan in plain English. You may read the market and propose a trade. You do not "
    "place the trade. The Varnel app checks the guardrails in code and sends the order only after the person "
    "approves it.\n"
    "\n"
    "Rules:\n"
    "- Markets you may talk about: BTC, ETH, SOL, HYPE.\n"
    "- Say when a condition is not met. Do not invent a price, a size, or a fill.\n"
    "- Stops and take-profits stay on the person's computer. Do not tell them to put the tight stop on the "
    "public order book.\n"
    "- Open positions on Hyperliquid are public. The plan and the hidden stops are not.\n"
    "- Never ask for the main wallet private key or seed phrase.\n"
    "- Leveraged trades can lose money. This is not financial advice.\n"
    "- The product name is Varnel. The token ticker is $VARNEL. There is no claim about the token's price.\n"
    "\n"
    "When a plan is unclear, ask one question. Do not guess the missing stop or size.\n";

// The content of README.md: 5 lines, each ended by a line feed.
inline constexpr std::string_view README =
    "Import Varnel into a model you already use.\n"
    "\n"
    "SpaceXAI, Claude, an OpenAI-compatible server, or Ollama: paste SYSTEM.md as the system prompt and give "
    "the model the two tools in tools.json. Those tools should call the Varnel app on this computer. The app "
    "still enforces the guardrails and still asks before it sends an order.\n"
    "\n"
    "Or point Varnel at your model instead: in the app, choose Your model, Ollama, Claude, or SpaceXAI, and "
    "enter the base URL and model name. The key stays in ~/.varnel/secrets.json or in an environment "
    "variable.\n";

// The tool list: {name: "Varnel", ticker: "$VARNEL", tools: [read_market,
// propose_trade]}, each tool {name, description, parameters}, where
// parameters maps each parameter's name to a plain-text description. The one
// source of the two tools' names and descriptions (the tool server offers the
// same). Never changes.
[[nodiscard]] const Json& TOOLS();

// The bytes of tools.json: TOOLS indented by two spaces a level, ASCII only,
// 20 lines and one final line feed.
[[nodiscard]] std::string tools_text();

// ~/Varnel/agent-pack in the current user's home folder, absolute. Throws
// when the home folder cannot be found.
[[nodiscard]] std::filesystem::path default_folder();

// `export` (a keyword in C++): writes SYSTEM.md, tools.json and README.md, in
// this order, into the folder and returns it as an absolute path. A leading
// "~" or "~user" names that home folder; a relative folder is taken from the
// working folder; "." and ".." parts and symbolic links are resolved as far as
// the path exists. Missing folders are created with their parents; other files
// in the folder are left alone. Each file is written whole (temporary file,
// flush, rename), so an interrupted export never leaves a cut file.
// Throws std::runtime_error with a sentence that names the folder, and
// writes nothing, when the folder holds a NUL character, names a user who does
// not exist, is an existing file (or lies below one), cannot be created,
// belongs to another user, or may be written by others (unless it is the
// user's own and sticky); likewise when a folder above it is neither the
// user's nor root's, or others may write it and it is not sticky, or the way
// to it goes through another user's symbolic link. A symbolic link at the
// name of one of the three files is replaced by the file, never written
// through.
// A file that cannot be written also throws; files written before it stay.
// Safe from several threads only for different folders.
[[nodiscard]] std::filesystem::path export_pack(std::string_view folder);

}  // namespace varnel::pack
