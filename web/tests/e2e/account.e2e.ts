import { describe, expect, it } from "vitest";
import { openPage, useBrowser } from "./harness";

const ANON = /^匿名用户-[A-HJ-NP-Z2-9]{4}$/;
const session = (name: string) => ({ token: "secret-token", user: { id: "u1", email: "ann@example.com", display_name: name } });

const browser = useBrowser();

describe("start-up", () => {
  it("asks for the session, the local agents and the update, in that order, and stays anonymous without a session", async () => {
    const { page, calls } = await openPage(browser());
    await expect.poll(async () => (await calls()).map((c) => c.command)).toEqual([
      "get_auth_session",
      "discover_bots",
      "check_app_update",
    ]);
    expect((await calls()).every((c) => Object.keys(c.args).length === 0)).toBe(true);
    const name = (await page.getByTestId("identity-name").textContent()) ?? "";
    expect(name).toMatch(ANON);
    await expect.poll(() => page.getByTestId("login-btn").isVisible()).toBe(true);
    // The settings field takes the anonymous name once the session check is done.
    await page.getByTestId("identity-name").click();
    expect(await page.getByTestId("settings-name").inputValue()).toBe(name);
    expect(await page.getByTestId("version-tag").textContent()).toBe("v0.6.1");
  });

  it("shows a saved session's display name", async () => {
    const { page } = await openPage(browser(), { bridge: { answers: { get_auth_session: { value: session("Ann") } } } });
    await expect.poll(() => page.getByTestId("identity-name").textContent()).toBe("Ann");
    expect(await page.getByTestId("logout-btn").isVisible()).toBe(true);
  });

  it("treats a failed session check like no session", async () => {
    const { page } = await openPage(browser(), { bridge: { answers: { get_auth_session: { error: "boom" } } } });
    await page.getByTestId("login-btn").waitFor();
    expect(await page.getByTestId("identity-name").textContent()).toMatch(ANON);
    expect(await page.getByTestId("error-banner").count()).toBe(0);
  });
});

describe("signing in and out", () => {
  it("keeps the submit disabled for a short password, signs in with exactly e-mail and password, and signs out to a new anonymous name", async () => {
    const { page, calls } = await openPage(browser(), {
      bridge: { answers: { auth_login: [{ error: "邮箱或密码错误" }, { value: session("Ann") }] } },
    });
    const before = await page.getByTestId("identity-name").textContent();
    await page.getByTestId("login-btn").click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.getByText("登录 Quillmere 账号").isVisible()).toBe(true);
    await dialog.locator('input[type="email"]').fill("Ann@Example.com");
    const password = dialog.locator('input[type="password"]');
    await password.fill("12345");
    expect(await page.getByTestId("auth-submit").isDisabled()).toBe(true);
    await password.press("Enter");
    expect(await calls("auth_login")).toHaveLength(0);

    await password.fill("123456");
    await password.press("Enter");
    // The first answer is a refusal: shown in the dialog, nothing else changes.
    await dialog.getByTestId("auth-error").waitFor();
    expect(await dialog.getByTestId("auth-error").textContent()).toBe("邮箱或密码错误");
    expect(await page.getByTestId("identity-name").textContent()).toBe(before);

    await page.getByTestId("auth-submit").click();
    await expect.poll(() => page.getByTestId("identity-name").textContent()).toBe("Ann");
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect((await calls("auth_login")).map((c) => c.args)).toEqual([
      { args: { email: "Ann@Example.com", password: "123456" } },
      { args: { email: "Ann@Example.com", password: "123456" } },
    ]);

    await page.getByTestId("logout-btn").click();
    await page.getByTestId("login-btn").waitFor();
    const anon = (await page.getByTestId("identity-name").textContent()) ?? "";
    expect(anon).toMatch(ANON);
    expect(await calls("auth_logout")).toEqual([{ command: "auth_logout", args: {} }]);
    expect(await page.getByTestId("toast").textContent()).toContain(anon);

    // The e-mail is kept between openings; the password is not.
    await page.getByTestId("login-btn").click();
    expect(await page.locator('input[type="email"]').inputValue()).toBe("Ann@Example.com");
    expect(await page.locator('input[type="password"]').inputValue()).toBe("");
    // The settings field took the new anonymous name too.
    await page.getByRole("dialog").getByRole("button", { name: "关闭" }).click();
    await page.getByTestId("settings-btn").click();
    expect(await page.getByTestId("settings-name").inputValue()).toBe(anon);
  });

  it("registers without display_name when the nickname is empty, and with it when given", async () => {
    const { page, calls } = await openPage(browser(), {
      bridge: { answers: { auth_register: [{ error: "邮箱已被注册" }, { value: session("Neo") }] } },
    });
    await page.getByTestId("login-btn").click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: "没有账号？免费注册" }).click();
    expect(await dialog.getByText("注册免费账号").isVisible()).toBe(true);
    await dialog.locator('input[type="email"]').fill("neo@example.com");
    await dialog.locator('input[type="password"]').fill("matrix1");
    await page.getByTestId("auth-submit").click();
    await dialog.getByTestId("auth-error").waitFor();
    await dialog.getByPlaceholder("Alice").fill("Neo");
    await page.getByTestId("auth-submit").click();
    await expect.poll(() => page.getByTestId("identity-name").textContent()).toBe("Neo");
    expect((await calls("auth_register")).map((c) => c.args)).toEqual([
      { args: { email: "neo@example.com", password: "matrix1" } },
      { args: { email: "neo@example.com", password: "matrix1", display_name: "Neo" } },
    ]);
  });
});

describe("display name", () => {
  it("while anonymous is saved trimmed without any call; spaces only cannot be saved", async () => {
    const { page, calls } = await openPage(browser());
    await page.getByTestId("identity-name").click();
    const field = page.getByTestId("settings-name");
    await field.fill("   ");
    expect(await page.getByTestId("save-name").isDisabled()).toBe(true);
    await field.fill("  Zed  ");
    await page.getByTestId("save-name").click();
    await expect.poll(() => page.getByTestId("identity-name").textContent()).toBe("Zed");
    expect(await page.getByTestId("toast").textContent()).toBe("显示名称已更新");
    expect(await calls("auth_update_profile")).toHaveLength(0);
  });

  it("while signed in goes to the account; a failure shows the error and keeps the name", async () => {
    const { page, calls } = await openPage(browser(), {
      bridge: {
        answers: {
          get_auth_session: { value: session("Ann") },
          auth_update_profile: [{ error: "昵称长度需在 1~32 个字符之间" }, { value: session("Annie") }],
        },
      },
    });
    await expect.poll(() => page.getByTestId("identity-name").textContent()).toBe("Ann");
    await page.getByTestId("identity-name").click();
    await page.getByTestId("settings-name").fill(" Annie ");
    await page.getByTestId("save-name").click();
    await page.getByTestId("error-banner").waitFor();
    expect(await page.getByTestId("error-banner").textContent()).toBe("昵称长度需在 1~32 个字符之间");
    expect(await page.getByTestId("identity-name").textContent()).toBe("Ann");
    await page.getByTestId("save-name").click();
    await expect.poll(() => page.getByTestId("identity-name").textContent()).toBe("Annie");
    expect((await calls("auth_update_profile")).map((c) => c.args)).toEqual([
      { displayName: "Annie" },
      { displayName: "Annie" },
    ]);
  });
});
