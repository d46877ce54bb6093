// What pkgdown's own script does with libraries fetched from CDNs, done with
// the local Bootstrap bundle alone (pkgdown/templates/head.html): the "On
// this page" contents, copy buttons on code, popovers and tooltips.
document.addEventListener("DOMContentLoaded", function () {
  // Contents: the page's h2 headings, each with its h3 headings nested
  // (shown while the section is in view, by the scrollspy).
  var toc = document.getElementById("toc");
  if (toc) {
    var list = function () {
      var ul = document.createElement("ul");
      ul.className = "nav nav-pills flex-column";
      return ul;
    };
    var entry = function (ul, heading) {
      var id = heading.id || (heading.parentElement && heading.parentElement.id);
      if (!id) return null;
      var li = document.createElement("li");
      var a = document.createElement("a");
      a.className = "nav-link";
      a.href = "#" + id;
      a.textContent = heading.textContent.trim();
      li.appendChild(a);
      ul.appendChild(li);
      return li;
    };
    var top = list(), current = null;
    document.querySelectorAll("main h2, main h3").forEach(function (h) {
      if (h.hasAttribute("data-toc-skip")) return;
      if (h.tagName === "H2") {
        current = entry(top, h);
      } else if (current) {
        var sub = current.querySelector("ul") || current.appendChild(list());
        entry(sub, h);
      }
    });
    if (top.children.length) {
      toc.appendChild(top);
      new bootstrap.ScrollSpy(document.body, { target: "#toc" });
    }
  }

  // Copy buttons: the code without its output lines.
  if (navigator.clipboard) {
    document.querySelectorAll("div.sourceCode").forEach(function (div) {
      var button = document.createElement("button");
      button.type = "button";
      button.className = "btn btn-sm btn-outline-secondary btn-copy-ex";
      button.textContent = "Copy";
      button.setAttribute("aria-label", "Copy to clipboard");
      button.addEventListener("click", function () {
        var text = div.querySelector("pre").textContent.replace(/\n#>[^\n]*/g, "");
        navigator.clipboard.writeText(text).then(function () {
          button.textContent = "Copied";
          setTimeout(function () { button.textContent = "Copy"; }, 1500);
        });
      });
      div.classList.add("hasCopyButton");
      div.insertBefore(button, div.firstChild);
    });
  }

  document.querySelectorAll('[data-bs-toggle="popover"]').forEach(function (el) {
    new bootstrap.Popover(el, { container: "body", html: true, trigger: "focus",
                                placement: "top", sanitize: false });
  });
  document.querySelectorAll('[data-bs-toggle="tooltip"]').forEach(function (el) {
    new bootstrap.Tooltip(el);
  });
});
