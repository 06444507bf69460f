// The keyword lists of skill detection, matched as plain substrings of the lower-cased text.
#pragma once

#include <string_view>

namespace pelzan::llm::prompts {

inline constexpr std::string_view kVibeCodingKeywords[] = {
    "帮我", "实现", "修改", "重构", "排查", "分析", "优化", "写一个", "加一个", "修复",
    "设计", "调试", "改一下", "implement", "refactor", "debug", "fix", "optimize", "design", "analyze"};
inline constexpr std::string_view kMemoTodoKeywords[] = {"记一下", "待办", "备忘", "提醒我", "清单", "todo", "备忘录", "记个"};
inline constexpr std::string_view kWorkReportKeywords[] = {"汇报", "周报", "日报", "进度", "进展", "完成了", "总结一下", "本周", "今天做了"};
inline constexpr std::string_view kProjectSyncKeywords[] = {"推进", "下一步", "分工", "同步一下", "对齐", "卡点", "上线", "提测", "排期", "联调", "安排"};

}  // namespace pelzan::llm::prompts
