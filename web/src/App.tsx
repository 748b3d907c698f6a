import { useEffect, useState } from "react";
import { Bot, ShieldCheck } from "lucide-react";
import { hasBridge } from "./lib/bridge";

export const APP_VERSION = "0.6.1";

// Placeholder screen until the real screens land.
export default function App() {
  const [theme] = useState(() => localStorage.getItem("quillmere_theme_mode") ?? "dark");

  useEffect(() => {
    document.documentElement.setAttribute("data-theme", theme === "light" ? "light" : "dark");
  }, [theme]);

  return (
    <main className="flex h-full flex-col items-center justify-center gap-4 bg-page text-fg">
      <div className="flex items-center gap-3">
        <Bot className="h-10 w-10 text-accent-blue" aria-hidden />
        <h1 className="text-3xl font-semibold tracking-tight">Quillmere</h1>
      </div>
      <p className="text-fg-secondary">多人 + Agent 协作会议室</p>
      <p className="flex items-center gap-2 text-sm text-fg-muted">
        <ShieldCheck className="h-4 w-4 text-accent-green" aria-hidden />
        v{APP_VERSION} · {hasBridge() ? "desktop" : "browser"}
      </p>
    </main>
  );
}
