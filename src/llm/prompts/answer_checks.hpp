// The phrase lists of answer cleaning, the bad-answer checks, the post-check and the day-diary
// cleaning, each in its fixed order.
#pragma once

#include <string_view>
#include <utility>

namespace pelzan::llm::prompts {

// ---- answer cleaning and bad-answer checks ----
inline constexpr std::string_view kReasoningTags[] = {"think", "thinking", "reasoning"};
inline constexpr std::string_view kAnswerPrefixes[] = {"整理后：", "整理后:", "输出：", "输出:", "Output:", "Output：", "Cleaned:"};
inline constexpr std::pair<std::string_view, std::string_view> kQuotePairs[] = {{"\"", "\""}, {"“", "”"}, {"「", "」"}};
inline constexpr std::string_view kAnswerOpeners[] = {
    "好的，", "好的。", "好的!", "好的！", "当然", "以下是", "下面是", "这是整理", "根据您", "根据你", "作为一个",
    "作为ai", "作为 ai", "抱歉，", "很抱歉", "我无法", "我不能", "您好！我", "你好！我", "sure,", "sure!", "sure.",
    "certainly", "of course", "here is", "here's", "i'm sorry", "i am sorry", "i can't", "i cannot", "as an ai"};
inline constexpr std::string_view kRetractionPhrases[] = {
    "不对", "说错了", "说错啦", "我是说", "哦不", "噢不", "改成", "不是不是", "重说", "重新说", "这句不要", "这个不要",
    "上一句不要", "刚才那句不要", "前面那句不要", "删掉刚才", "删掉这句", "删掉上一句", "刚才那句删掉", "这句删掉",
    "不说这个", "这个不说了", "no wait", "scratch that", "never mind that", "delete that", "let me rephrase"};
inline constexpr std::string_view kCorrectionMarkers[] = {"i mean", "or rather", "i meant"};

// ---- post-check ----
inline constexpr std::string_view kPostcheckSelfCorrections[] = {"不对", "不是", "我是说", "应该是", "说错了",
                                                                 "改成", "i mean", "sorry", "actually"};
inline constexpr std::string_view kFillerWords[] = {"就是说", "那个", "就是", "然后", "嗯", "啊", "呃",
                                                    "额", "哎", "哦", "嘛", "um", "uh"};
inline constexpr std::string_view kAiVoicePhrases[] = {"经过分析", "综合来看", "值得一提的是", "我们看了一下",
                                                       "总而言之", "综上所述", "需要注意的是", "以下是",
                                                       "希望对你有帮助", "希望对您有帮助", "作为一个AI", "作为AI"};

// ---- day diary ----
inline constexpr std::string_view kDiaryLabels[] = {"小日记：", "小日记:", "日记：", "日记:", "Diary entry:", "Diary:", "diary:"};
inline constexpr std::pair<std::string_view, std::string_view> kDiaryQuotePairs[] = {
    {"\"", "\""}, {"“", "”"}, {"「", "」"}, {"『", "』"}, {"'", "'"}};
inline constexpr std::string_view kDiarySentenceEnds[] = {".", "!", "?", ";", "。", "！", "？", "；"};

}  // namespace pelzan::llm::prompts
