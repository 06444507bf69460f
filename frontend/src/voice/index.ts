// Shared by the floating panel and the pick window: shape motion, window fitting, clip capture
// and the surface backdrop.
export * from "./motion";
export * from "./windowFitter";
export * from "./clip";
export * from "./surface";
export * from "./transcribe";
