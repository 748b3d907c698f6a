// Addresses shown in the settings. Placeholders until the project has its
// own deployment.
export const FEEDBACK_URL = "https://quillmere.example/feedback";
export const DESKTOP_PROJECT_URL = "https://quillmere.example/projects/desktop";
export const CORE_PROJECT_URL = "https://quillmere.example/projects/core";
export const SITE_URL = "https://quillmere.example";
export const SITE_HOST = "quillmere.example";
