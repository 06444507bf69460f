export const shared = "中文 text";
