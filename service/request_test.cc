// JSON text written by hand for the busiest replies must be what the JSON
// library writes for the same value.
#include "request.h"

#include <gtest/gtest.h>

namespace tovara::service {
namespace {

TEST(JsonText, StringsAreWrittenAsTheLibraryWritesThem) {
  const std::string cases[] = {
      "",
      "PC de teste (ana@exemplo.com)",
      "aspas \" e barra \\ e /",
      "\"entre aspas\"",
      "\n",
      std::string("controle \x01\x1f\b\f\n\r\t fim"),
      std::string("nulo \0 meio", 11),
      "\x7f apagar",
      "ação, 日本, 😀",
      "inválido \xc3 \xff\xfe fim",
      "meio \xed\xa0\x80 substituto",
  };
  for (const auto& text : cases) {
    std::string mine;
    append_json_string(mine, text);
    EXPECT_EQ(mine, Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)) << text;
  }
}

}  // namespace
}  // namespace tovara::service
