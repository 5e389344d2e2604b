#pragma once

#include <span>
#include <string_view>

#include "TavroMCP/tools/ToolCall.h"
#include "platform/Json.h"

namespace tavro::server {

// How the dispatch opens the store for a tool.
enum class StoreAccess { none, readOnly, readWrite };

// One tool, declared once: the dispatch finds it here by name and the catalogue lists it from
// here.
struct ToolDeclaration {
  std::string_view name;
  StoreAccess store;
  tools::ToolHandler handler;
  int cataloguePosition;                     // 1-based place in tools/list
  const platform::Json& (*definition)();     // its tools/list entry
};

// The fourteen tools in dispatch order (the order names are compared in, which differs from the
// catalogue's). Never changes.
std::span<const ToolDeclaration> toolTable();

// The tools/list array: every definition of the table in catalogue order. Built once per process;
// thread-safe.
const platform::Json& toolCatalogue();

}  // namespace tavro::server
