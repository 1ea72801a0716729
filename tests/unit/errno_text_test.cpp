// Every errno the install lock and the file checks can meet has a sentence
// of its own in the user's language, not "未知错误 N".
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/platform_text.h"

namespace ombrel {
namespace {

TEST(ErrnoText, EachValueTheLockAndTheFileChecksMeetHasItsSentence) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {EMLINK, "链接过多：该文件还有其他名称"},
      {EBUSY, "设备或资源忙"},
      {ENOTEMPTY, "目录非空"},
      {EWOULDBLOCK, "资源暂时不可用"},
      {EINVAL, "无效的参数"},
      {ENFILE, "系统中打开的文件过多"},
      {EFBIG, "文件过大"},
      {ETXTBSY, "文本文件忙"},
      {EBADF, "错误的文件描述符"},
      {ENOLCK, "没有可用的锁"},
      {EINTR, "被中断的系统调用"},
      {ENXIO, "没有那个设备或地址"},
      {EOPNOTSUPP, "不支持的操作"},
      {ENOMEM, "无法分配内存"},
      {ESTALE, "过旧的文件句柄"},
      {ELOOP, "符号连接的层数过多"},
      {EPERM, "不允许的操作"},
  };
  for (const Case& c : cases) EXPECT_EQ(errnoText(c.err), c.text) << c.err;
}

}  // namespace
}  // namespace ombrel
