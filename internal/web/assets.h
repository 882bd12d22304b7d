// The page, script and style sheet that the panel serves, built into the program.
#pragma once

#include <string>
#include <string_view>

namespace corvellan::web::assets {

// The page "index.html", with "__TOKEN__" where the session token goes.
std::string_view Index();

// The file of that name ("index.html", "app.js", "style.css"); empty for any other name.
std::string_view File(std::string_view name);

}  // namespace corvellan::web::assets
