/*
 * Pins down what an Error holds after the various ways of building it, and how errors behave once
 * they wrap one another. The table tests build the errors inside their rows, and one loop then
 * compares the parts under SCOPED_TRACE, so a failure tells its row. The single tests follow a
 * chain of causes instead: which text surfaces and where a stack appears. The predefined templates
 * are shared objects, so building an answer from one must not alter it.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zolvex {
namespace {

// Tells which check the loop makes on Data(): null, equal to an empty object, or equal to
// `custom`. kValue therefore fits only rows that pass `custom` to their constructor.
enum class DataKind { kNull, kEmptyObject, kValue };

struct ConstructorCase {
  const char* name;
  Error error;
  int status;
  int code;
  std::string message;
  std::string field;
  // Kept apart from `message` because the two differ once a cause is wrapped: WrapResponse with
  // "发送失败{}" and 1 has the message "发送失败1" but the text of its cause, "连接被拒绝".
  std::string text;
  bool has_cause;
  bool has_stack;
  DataKind data;
};

TEST(ErrorTest, ConstructorsFillEveryPart) {
  const Error cause("连接被拒绝");
  const auto custom = std::make_shared<const nlohmann::json>(nlohmann::json{{"n", 3}});
  // The rows are positional, so their columns must follow the member order of ConstructorCase. The
  // Errorf and WrapText rows expect no cause although both are given one: they yield plain errors,
  // with status and code 0.
  const std::vector<ConstructorCase> cases = {
      // The message is the filled format, and the cause a plain error with the same text.
      {"NewResponse", NewResponse(500, 130010001, NoData(), "设备[{}]不存在", "d1"), 500, 130010001,
       "设备[d1]不存在", "", "设备[d1]不存在", true, false, DataKind::kNull},
      {"NewResponseWithField",
       NewResponseWithField(400, "name", 130030001, custom, "名称{}", "重复"), 400, 130030001,
       "名称重复", "name", "名称重复", true, false, DataKind::kValue},
      // Status 400, no field, an empty object as data.
      {"New400Response", New400Response(130010052, "工作表id为空"), 400, 130010052, "工作表id为空",
       "", "工作表id为空", true, false, DataKind::kEmptyObject},
      // An empty format leaves the message empty; the text is the cause's; the stack is kept.
      {"WrapResponse with cause", WrapResponse(&cause, 400, 130010019, NoData(), ""), 400,
       130010019, "", "", "连接被拒绝", true, true, DataKind::kNull},
      // With a message and a cause the text is still the cause's.
      {"WrapResponse with cause and message",
       WrapResponse(&cause, 400, 130010019, EmptyData(), "发送失败{}", 1), 400, 130010019,
       "发送失败1", "", "连接被拒绝", true, true, DataKind::kEmptyObject},
      // Without a cause there is no cause and no stack; the text is the message.
      {"WrapResponseWithField without cause",
       WrapResponseWithField(nullptr, 400, "time", 130040010, NoData(), "abc"), 400, 130040010,
       "abc", "time", "abc", false, false, DataKind::kNull},
      {"WrapResponseWithField with cause",
       WrapResponseWithField(&cause, 400, "time", 130040010, NoData(), ""), 400, 130040010, "",
       "time", "连接被拒绝", true, true, DataKind::kNull},
      {"WrapWithCode", WrapWithCode(cause, 130010027), 400, 130010027, "", "", "连接被拒绝", true,
       true, DataKind::kNull},
      {"FailWithCode", FailWithCode(130010026, "服务为空"), 400, 130010026, "服务为空", "",
       "服务为空", true, false, DataKind::kEmptyObject},
      {"Errorf", Errorf("请求错误, {}", cause), 0, 0, "请求错误, 连接被拒绝", "",
       "请求错误, 连接被拒绝", false, false, DataKind::kNull},
      {"WrapText", WrapText(cause, "请求错误, 连接被拒绝"), 0, 0, "请求错误, 连接被拒绝", "",
       "请求错误, 连接被拒绝", false, false, DataKind::kNull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.StatusCode(), c.status);
    EXPECT_EQ(c.error.Code(), c.code);
    EXPECT_EQ(c.error.Message(), c.message);
    EXPECT_EQ(c.error.Field(), c.field);
    EXPECT_EQ(c.error.Text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(c.error.Cause() != nullptr, c.has_cause);
    EXPECT_EQ(!c.error.Stack().empty(), c.has_stack);
    // Plain means that both numbers are zero; a response with either of them set must not count as
    // plain.
    EXPECT_EQ(c.error.IsPlain(), c.status == 0 && c.code == 0);
    switch (c.data) {
      case DataKind::kNull:
        EXPECT_TRUE(c.error.Data().is_null());
        break;
      case DataKind::kEmptyObject:
        EXPECT_EQ(c.error.Data(), nlohmann::json::object());
        break;
      case DataKind::kValue:
        EXPECT_EQ(c.error.Data(), *custom);
        break;
    }
  }
}

TEST(ErrorTest, NewResponseCauseIsPlainErrorWithTheSameText) {
  Error e = New400Response(130010052, "工作表id为空");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_TRUE(e.Cause()->IsPlain());
  EXPECT_EQ(e.Cause()->Text(), "工作表id为空");
}

TEST(ErrorTest, TextOfNestedWrapsIsTheInnermostCause) {
  Error inner("磁盘已满");
  Error once = WrapWithCode(inner, 130010032);
  // Three levels: `inner` gives the text, `once` adds only a code, and `twice` adds a message of
  // its own. Message() stays with the outer error while Text() goes down to `inner`.
  Error twice = WrapResponse(&once, 500, 500, NoData(), "服务器发生错误");
  EXPECT_EQ(twice.Text(), "磁盘已满");
  EXPECT_EQ(twice.Message(), "服务器发生错误");
}

TEST(ErrorTest, StackIsCapturedWhereTheCauseIsWrapped) {
  Error wrapped = WrapWithCode(Error("x"), 130010019);
  std::string stack = wrapped.Stack();
  EXPECT_NE(stack.find('\n'), std::string::npos);
  // The verbose form is the text followed by that stack.
  EXPECT_EQ(wrapped.Verbose(), "x\n" + stack);
  // A wrapper of a wrapper shows the innermost captured stack once.
  Error outer = WrapWithCode(wrapped, 130010020);
  // rfind with position 0 can match only at the start, so this is a prefix test: the text "x"
  // comes first and a newline follows it.
  EXPECT_EQ(outer.Verbose().rfind("x\n", 0), 0u);
  // Nothing is captured without a wrapped cause.
  EXPECT_EQ(New400Response(1, "y").Verbose(), "y");
  EXPECT_EQ(Error("z").Verbose(), "z");
}

struct IsCase {
  const char* name;
  Error error;
  Error target;
  bool expected;
};

// A coded target is matched by value and needs both code and message: a separately built error
// with code 400 and the same message matches ErrBadRequest, one with another message does not. A
// plain target is matched by its exact text. The last row needs nullptr as its cause, since
// New400Response would add a plain cause with the text "abc".
TEST(ErrorTest, IsFindsTheTargetThroughCausesAndWrappedTexts) {
  const std::vector<IsCase> cases = {
      {"template is itself", ErrNotFound(), ErrNotFound(), true},
      {"wrapped template is found", WrapWithCode(ErrNotFound(), 130030007), ErrNotFound(), true},
      {"deep cause", WrapWithCode(WrapWithCode(ErrNotFound(), 130030007), 130030008), ErrNotFound(),
       true},
      {"embedded in a text (%w)", WrapText(ErrNotFound(), "查找失败: 资源不存在"), ErrNotFound(),
       true},
      {"another template", ErrNotFound(), ErrBadRequest(), false},
      {"same code, other message", New400Response(400, "别的"), ErrBadRequest(), false},
      {"built equal to a template", New400Response(400, "请求发生错误"), ErrBadRequest(), true},
      {"plain target by text", WrapWithCode(Error("EOF"), 130010027), Error("EOF"), true},
      {"plain target, other text", WrapWithCode(Error("EOF"), 130010027), Error("eof"), false},
      {"plain is not coded", Error("资源不存在"), ErrNotFound(), false},
      {"coded message is not a plain target", WrapResponse(nullptr, 400, 1, NoData(), "abc"),
       Error("abc"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The WrapText row must be found although Cause() is null for such an error, as the
    // constructor table shows, so Is cannot rely on Cause() alone.
    EXPECT_EQ(c.error.Is(c.target), c.expected);
  }
}

struct TemplateCase {
  // A function pointer rather than an Error, so that the loop can call it twice and compare the
  // addresses it returns.
  const Error& (*get)();
  int status;
  int code;
  const char* message;
};

TEST(ErrorTest, PredefinedTemplates) {
  const std::vector<TemplateCase> cases = {
      {ErrBadRequest, 400, 400, "请求发生错误"},
      {ErrInvalidParent, 400, 400, "无效的父级节点"},
      {ErrNotAllowDeleteWithChild, 400, 400, "含有子级，不能删除"},
      {ErrNotAllowDelete, 400, 400, "资源不允许删除"},
      {ErrInvalidUserName, 400, 400, "无效的用户名"},
      {ErrInvalidPassword, 400, 400, "无效的密码"},
      {ErrInvalidUser, 400, 400, "无效的用户"},
      {ErrUserDisable, 400, 400, "用户被禁用，请联系管理员"},
      {ErrNoPerm, 401, 401, "无访问权限"},
      {ErrInvalidToken, 401, 401, "令牌失效"},
      {ErrNotToken, 401, 401, "未找到令牌"},
      {ErrNotFound, 400, 100030002, "资源不存在"},
      {ErrMethodNotAllow, 405, 405, "方法不被允许"},
      {ErrTooManyRequests, 429, 429, "请求过于频繁"},
      {ErrInternalServer, 500, 500, "服务器发生错误"},
  };
  for (const auto& c : cases) {
    const Error& e = c.get();
    // Many templates share status and code 400, so only the message tells them apart in a failure.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(e.StatusCode(), c.status);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_EQ(e.Text(), c.message);
    EXPECT_EQ(e.Field(), "");
    // Made once: every call hands out the same value.
    EXPECT_EQ(&c.get(), &e);
  }
  ASSERT_NE(ErrNotFound().Cause(), nullptr);
  EXPECT_EQ(ErrNotFound().Cause()->Text(), "资源不存在");
}

TEST(ErrorTest, VariantOfATemplateLeavesTheTemplateUnchanged) {
  Error cause("bad json");
  // The cause's text goes in as an argument of "{}" rather than as the format itself, so braces in
  // a JSON error text are not read as format fields.
  Error answer = WrapResponse(&cause, ErrBadRequest().StatusCode(), ErrBadRequest().Code(),
                              NoData(), "{}", cause.Text());
  EXPECT_EQ(answer.Text(), "bad json");
  EXPECT_EQ(ErrBadRequest().Text(), "请求发生错误");
  EXPECT_EQ(ErrBadRequest().Message(), "请求发生错误");
}

}  // namespace
}  // namespace zolvex
