/**
 * The VBTI voice persona card in a dialog: the collectible card as a preview, the anonymised-quote
 * switch, and the exports (3:4 poster PNG, copy to the clipboard, 1:1 avatar PNG). Texts follow
 * the card language, not the interface language.
 */
import { useId, useMemo, useRef, useState } from "react";
import { Loader2, Sparkles, X } from "lucide-react";
import { errorText } from "../../../shared/logger";
import { Modal, Switch, useToast } from "../../components";
import { DOT_MARK } from "./posterDrawing";
import {
  avatarFileName,
  copyPoster,
  pictureUrl,
  pngBase64,
  posterFileName,
  renderAvatar,
  renderPoster,
  savePng,
  WEB_ADDRESS,
  WORDMARK_URL,
} from "./personaExport";
import type { StyleAnalysis } from "./styleAnalysis";
import { cardData, type CardLang, type TwinProfile } from "./vbti";
import "../../../styles/persona-card.css";

export interface PersonaCardDialogProps {
  open: boolean;
  onClose: () => void;
  profile: TwinProfile | null;
  analysis: StyleAnalysis;
  lang: CardLang;
  generating: boolean;
  /** Writes the profile again (with its toast); offered when the profile predates the 15 types. */
  onReanalyze?: () => void;
}

type Job = "poster" | "copy" | "avatar";

const TEXTS = {
  en: {
    title: "VBTI Voice Persona Card",
    close: "Close",
    description: "Export a crisp 1260×1680 3:4 collector poster or 1:1 avatar ready to share.",
    quoteSwitch: "Show 1 anonymized quote",
    quoteNote: "Off by default for privacy",
    poster: "Save 3:4 Poster PNG",
    copy: "Copy Image",
    avatar: "Save 1:1 Avatar",
    reanalyze: "Re-analyze with new 15 VBTI types",
    reanalyzing: "Analyzing with 15 VBTI types…",
    busy: { poster: "Rendering PNG…", copy: "Copying…", avatar: "Saving…" },
    posterSaved: (_code: string) => "3:4 poster saved",
    avatarSaved: (_code: string) => "1:1 avatar saved",
    exportFailed: "Export failed",
    copied: "Card image copied",
    copyFailed: "Copy failed",
  },
  zh: {
    title: "语音人格藏品卡",
    close: "关闭",
    description: "导出 1260×1680 高清 3:4 海报，适合直接发朋友圈、小红书或即刻。",
    quoteSwitch: "展示 1 条脱敏原话",
    quoteNote: "默认关闭，不暴露真实姓名与项目名",
    poster: "保存 3:4 海报 PNG",
    copy: "复制图片",
    avatar: "保存 1:1 头像",
    reanalyze: "按最新 15 型人格重新解析",
    reanalyzing: "正在按 15 型人格重新解析…",
    busy: { poster: "正在导出高清海报…", copy: "复制中…", avatar: "导出中…" },
    posterSaved: (code: string) => `已保存 ${code} 高清海报`,
    avatarSaved: (code: string) => `已保存 ${code} 1:1 头像`,
    exportFailed: "导出失败",
    copied: "已复制高清海报到剪贴板",
    copyFailed: "复制失败，请改用保存 PNG",
  },
} as const;

function DotMark() {
  return (
    <span className="pz-vbti-dots" role="img" aria-label="Pelzan QR">
      {DOT_MARK.flatMap((row, r) => Array.from(row).map((bit, c) => <span key={`${r}-${c}`} data-on={bit === "1" ? "true" : undefined} />))}
    </span>
  );
}

export function PersonaCardDialog({ open, onClose, profile, analysis, lang, generating, onReanalyze }: PersonaCardDialogProps) {
  const { showToast } = useToast();
  const titleId = useId();
  const [showQuote, setShowQuote] = useState(false);
  const [job, setJob] = useState<Job | null>(null);
  const [pictureFailed, setPictureFailed] = useState<string | null>(null);
  const running = useRef(false);
  const card = useMemo(() => cardData(profile, analysis, lang), [profile, analysis, lang]);
  const text = TEXTS[lang];
  const code = card.meta.code;
  const hasQuote = card.realQuote !== "";
  const quoteShown = showQuote && hasQuote;
  const busy = job !== null;
  const picture = pictureFailed === code ? null : pictureUrl(code);

  const run = async (which: Job) => {
    if (running.current) return;
    running.current = true;
    setJob(which);
    try {
      if (which === "copy") {
        try {
          await copyPoster(card, quoteShown);
          showToast({ type: "success", title: text.copied });
        } catch (error) {
          showToast({ type: "error", title: text.copyFailed, description: errorText(error) });
        }
        return;
      }
      try {
        const canvas = which === "poster" ? await renderPoster(card, quoteShown) : await renderAvatar(card);
        const name = which === "poster" ? posterFileName(code) : avatarFileName(code);
        const outcome = await savePng(pngBase64(canvas), name);
        if (outcome === "saved") showToast({ type: "success", title: which === "poster" ? text.posterSaved(code) : text.avatarSaved(code) });
      } catch (error) {
        showToast({ type: "error", title: text.exportFailed, description: errorText(error) });
      }
    } finally {
      running.current = false;
      setJob(null);
    }
  };

  return (
    <Modal open={open} onClose={onClose} busy={busy} labelledBy={titleId} maxWidth={740} panelClassName="pz-vbti-dialog">
      <header className="pz-vbti-head">
        <Sparkles size={16} aria-hidden="true" className="pz-vbti-sparkle" />
        <h2 id={titleId}>{text.title}</h2>
        <span className="pz-vbti-code-pill">{code}</span>
        <button type="button" className="pz-vbti-close" aria-label={text.close} disabled={busy} onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div className="pz-vbti-body">
        <article className="pz-vbti-card" style={{ ["--vbti-accent" as string]: card.accent, ["--vbti-pill" as string]: card.pill }}>
          <div className="pz-vbti-card-head">
            <span className="pz-vbti-number" data-rare={card.meta.rare ? "true" : undefined}>
              {card.headLeft}
            </span>
            <span className="pz-vbti-purity">{card.purityText}</span>
          </div>
          <div className="pz-vbti-picture">
            <span className="pz-vbti-ghost" aria-hidden="true">
              {code}
            </span>
            {picture && <img src={picture} alt="" onError={() => setPictureFailed(code)} />}
          </div>
          <div className="pz-vbti-titles">
            <span className="pz-vbti-type-code">{code}</span>
            <span className="pz-vbti-type-title">{card.title}</span>
          </div>
          <span className="pz-vbti-camp">{card.camp}</span>
          <p className="pz-vbti-quote">{card.quote}</p>
          {quoteShown && <p className="pz-vbti-real">{card.realQuote}</p>}
          <footer className="pz-vbti-card-foot">
            <img className="pz-vbti-wordmark" src={WORDMARK_URL} alt="Pelzan" />
            {WEB_ADDRESS !== "" && <span className="pz-vbti-address">{WEB_ADDRESS}</span>}
            <DotMark />
          </footer>
        </article>
        <div className="pz-vbti-side">
          <h3>{`${code} · ${card.title}`}</h3>
          <p className="pz-vbti-desc">{text.description}</p>
          <div className="pz-vbti-switch">
            <div>
              <span className="pz-vbti-switch-label">{text.quoteSwitch}</span>
              <span className="pz-vbti-switch-note">{text.quoteNote}</span>
            </div>
            <Switch label={text.quoteSwitch} on={quoteShown} disabled={!hasQuote || busy} onChange={setShowQuote} />
          </div>
          <button type="button" className="pz-btn pz-btn-primary pz-vbti-main" disabled={busy} onClick={() => void run("poster")}>
            {job === "poster" && <Loader2 size={14} aria-hidden="true" data-spinning="true" />}
            {job === "poster" ? text.busy.poster : text.poster}
          </button>
          <div className="pz-vbti-row">
            <button type="button" className="pz-btn pz-btn-secondary" disabled={busy} onClick={() => void run("copy")}>
              {job === "copy" ? text.busy.copy : text.copy}
            </button>
            <button type="button" className="pz-btn pz-btn-secondary" disabled={busy} onClick={() => void run("avatar")}>
              {job === "avatar" ? text.busy.avatar : text.avatar}
            </button>
          </div>
          {card.needsUpgrade && onReanalyze && (
            <button type="button" className="pz-vbti-upgrade" disabled={busy || generating} onClick={onReanalyze}>
              {generating && <Loader2 size={14} aria-hidden="true" data-spinning="true" />}
              {generating ? text.reanalyzing : text.reanalyze}
            </button>
          )}
        </div>
      </div>
    </Modal>
  );
}
