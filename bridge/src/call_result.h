#pragma once
// The bridge's answers to the page: a status and a JSON body, and how a tool call's result
// becomes one.
#include <chrono>
#include <string>

#include "util.h"

namespace vexal::bridge {

// An HTTP answer: status and JSON body.
struct Answer {
  int status = 200;
  Json body;
};
Answer error_answer(int status, const std::string& text);

// Maps a tools/call result to the answer for the page: binary data elided, isError as 502.
// Taken by value: the result's content moves into the answer rather than being copied.
Answer map_call_result(Json result);
// Replaces base64 image, audio and blob data by a short note, in place.
void elide_binary(Json& content);

// "600 s" or "250 ms", for messages about time limits.
std::string format_duration(std::chrono::milliseconds d);

}  // namespace vexal::bridge
