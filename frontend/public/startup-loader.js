// Hides the start-up loader of the main page as soon as the window has loaded, without fading, so
// that it never overlaps the application. The application script never touches the loader.
window.addEventListener("load", function () {
  var loader = document.getElementById("startup-loader");
  if (loader) loader.style.display = "none";
});
