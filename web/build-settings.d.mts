export declare const appVersion: string;
export declare const distDir: string;
