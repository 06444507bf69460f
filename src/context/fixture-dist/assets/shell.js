// Stand-in page script of a build without the front end: marks the page as loaded.
document.getElementById("root").dataset.ready = "true";
