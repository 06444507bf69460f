import "./shared-c3.js";
console.log("main");
