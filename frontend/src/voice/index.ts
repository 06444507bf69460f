// Shared by the floating panel and the pick window: shape motion, window fitting, clip capture,
// the surface backdrop and the outline told to the window.
export * from "./motion";
export * from "./windowFitter";
export * from "./clip";
export * from "./outline";
export * from "./surface";
export * from "./transcribe";
