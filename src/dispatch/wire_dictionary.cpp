// The dictionary page's commands: the user dictionary, term suggestion and the word lists of
// other input tools.
#include "config/app_config_json.hpp"
#include "dictionary/local_import.hpp"
#include "dictionary/records.hpp"
#include "dictionary/suggest.hpp"
#include "dictionary/user_dictionary.hpp"
#include "dispatch/registry.hpp"

namespace pelzan::dispatch {

void wire_dictionary(Registry& r) {
  r.bind<"get_user_dictionary">(&dictionary::get_user_dictionary);
  r.bind<"add_dictionary_entry">(&dictionary::add_dictionary_entry);
  r.bind<"save_user_dictionary">(&dictionary::save_user_dictionary);
  r.bind<"remove_dictionary_entry">(&dictionary::remove_dictionary_entry);
  r.bind<"import_local_lexicon">(&dictionary::import_local_lexicon);
  r.bind<"parse_sogou_lexicon_file">(&dictionary::parse_sogou_lexicon_file);
  r.bind<"pelzan_term_suggestion">(&dictionary::pelzan_term_suggestion);
}

}  // namespace pelzan::dispatch
