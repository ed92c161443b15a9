// Placeholder until the rule model arrives.
namespace quillsort_model {}
