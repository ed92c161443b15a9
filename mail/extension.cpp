// Placeholder translation unit of the mail extension library until its parts arrive.
namespace quillsort_mail {}
